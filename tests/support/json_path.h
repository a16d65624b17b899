// Looks into JSON replies in tests: json_at(text, "data/0/T") is the compact JSON of that node.
#pragma once

#include <string>

// The node at `path` (members and array indexes separated by '/'; "" is the root) as compact
// JSON, or "<missing>" / "<invalid JSON>".
std::string json_at(const std::string& json, const std::string& path);
// The number of elements of the array (or members of the object) at `path`, or -1.
int json_count(const std::string& json, const std::string& path);

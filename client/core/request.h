// How the client talks to the server: every request goes to the accepted address with Basic
// credentials, and every reply passes the same outcome rule (transport error, 200, 401, other
// status) before the operation sees it. Also the command-line prompt for new credentials.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// Reads one line from `in` without its line end; nothing when the input ends before any
// character. `hidden` turns the terminal's echo off while reading.
std::optional<std::string> tervolan_read_line(FILE* in, bool hidden);

// The "Authorization" header value for a user and password: "Basic " and their Base64.
std::string tervolan_basic_auth(const std::string& user, const std::string& password);

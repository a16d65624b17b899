// The command line's login prompt: asks for a user name and a password where the person sees it,
// with the password hidden and the terminal always given back as it was.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// What the person typed; a field is none when input ended before its first character.
struct TervolanCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Asks for a user name and a password on the controlling terminal when there is one (even with
// standard input and output redirected), else with "Username: " and "Password: " on standard
// error and lines from standard input. Nothing goes to standard output, which carries results.
TervolanCredentials tervolan_prompt_credentials();

// The terminal half: prompts on and reads from `tty`, a terminal open for reading and writing.
// The password is read with echo off; input typed ahead is kept.
TervolanCredentials tervolan_prompt_credentials_on_tty(int tty);

// The half without a terminal: prompts on `out` and reads lines from `in` (hiding the password
// when `in` is a terminal all the same).
TervolanCredentials tervolan_prompt_credentials_on_streams(FILE* in, FILE* out);

// Asks `question` on the controlling terminal and reads one line with echo off; none when there
// is no terminal or input ended before the first character.
std::optional<std::string> tervolan_prompt_hidden(const char* question);
// The same on `tty`, a terminal open for reading and writing.
std::optional<std::string> tervolan_prompt_hidden_on_tty(int tty, const char* question);

// The first line of `in` without its ending; none when input ended before any character.
std::optional<std::string> tervolan_read_line(FILE* in);

#pragma once
// The router's answer body, written by the router and read by the proxy, kept in one place so
// the two sides cannot drift apart. A Route answer is a compact JSON object with at least the
// string members "cluster" (the upstream section the proxy relays to) and "url"; an Error
// answer holds "error" instead.
#include <string>

#include "rules/result.hpp"

// The answer body of a Route or Error outcome, compact ("null" for the others). Bytes that
// are not UTF-8 (a header value echoed into an error, a raw target) are replaced instead of
// failing the answer, so the client still gets the rule's answer.
std::string write_route_answer(const Result& result);

// The "cluster" of a router's answer body: an object whose "cluster" and "url" are strings
// (the last of a repeated key counts). Throws nlohmann::json's exceptions for anything else,
// a document nested deeper than json_tools::kMaxDepth among them (as not JSON); their text
// tells what is wrong.
std::string read_route_answer(const std::string& body);

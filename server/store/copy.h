// palvex-server copy: one store's contents into another, SQLite or PostgreSQL either way
// (also SQLite to SQLite, as an online backup of a running store).
//
// The source is read in one read snapshot, so a copy taken while a server writes to it is
// consistent: every report up to some moment, with exactly the aggregates that count them.
// Every table is copied as it is (reports with their ids and receive times, the
// aggregates, the machine sketches, the metadata), page by page in key order, committed
// every few thousand rows. The destination is marked "copy in progress" from its first
// commit to its last, and a server refuses to open it meanwhile. At the end the rows of
// every table are counted and checksummed on both sides.
#pragma once
#include <string>
#include <vector>

namespace palvex {

// Runs the command with the arguments after "copy"; returns the exit code (0 done, 1 the
// copy failed, 2 a bad command line). Progress and the result go to stderr.
int RunCopyCommand(const std::vector<std::string>& args);

}  // namespace palvex

// Disk identity probe: serial number, model number, firmware revision of a fixed disk as
// byte strings (they may hold zero bytes).
#pragma once
#include <string>

// Tries the four device-control methods in order; true when one succeeded and replaced
// all three texts; false leaves them untouched.
bool GetDiskIdentity(std::string& serial, std::string& model, std::string& firmware);

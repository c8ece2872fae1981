// computer_name: the name the owner gave this computer, as the system's own
// tool prints it (raw bytes, possibly with a trailing newline; the caller
// cleans it up).
//
// On a Mac this is the sharing name ("scutil --get ComputerName"). The Linux
// stand-in prints the host's pretty name (PRETTY_HOSTNAME in
// /etc/machine-info, quotes removed), else its host name. An empty text means
// the tool could not be run or knew no name.
//
// Thread rules: safe from any thread.
#pragma once

#include <string>

namespace kivo_assist::computer_name {

std::string read();

// The pretty name in a machine-info text (KEY=value lines, the value
// optionally in single or double quotes); empty when it holds none.
std::string pretty_name_of(const std::string& machine_info);

}  // namespace kivo_assist::computer_name

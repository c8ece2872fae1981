// tcc: the host application around this helper, and the reset of the
// helper's privacy entries.
//
// The helper ships inside a host application's bundle as its login item:
//   /Applications/Host.app/Contents/Library/LoginItems/Helper.app/Contents/MacOS/helper
// containing_app finds the host application (the executable's seventh
// parent) from such a path; plist_value reads one value of an application's
// Info.plist with "/usr/bin/plutil". Quitting reads the host's link scheme
// ("CFBundleURLTypes.0.CFBundleURLSchemes.0"); the permission helpers read
// its bundle identifier ("CFBundleIdentifier") to reset its Screen
// Recording entry beside the helper's own with "/usr/bin/tccutil".
//
// Thread rules: plain synchronous functions without state; plist_value and
// clear_entries wait for their tool without a time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/process_runner.hpp"

namespace kivo_assist::tcc {

// The host application's path, or nothing when `executable` is not inside
// X.app/Contents/Library/LoginItems/Y.app/A/B/ (names compared exactly).
std::optional<std::string> containing_app(std::string_view executable);

// The trimmed output of plutil -extract <key> raw <app>/Contents/Info.plist,
// or nothing when the tool did not start, failed, wrote other than UTF-8 or
// wrote only white space.
std::optional<std::string> plist_value(const std::string& app, const std::string& key,
                                       process_runner::Runner& runner = process_runner::system());

enum class Service { ScreenCapture, Accessibility };

// (service name, bundle identifier) pairs to reset: the helper's own, and
// for Screen Recording also the host's when one is given.
std::vector<std::pair<std::string, std::string>> entries_of(Service service,
                                                            const std::optional<std::string>& host_bundle_id);

// Runs "/usr/bin/tccutil reset <service> <bundle id>" for each entry, the
// host found from this executable's own path; results are ignored.
void clear_entries(Service service, process_runner::Runner& runner = process_runner::system());

}  // namespace kivo_assist::tcc

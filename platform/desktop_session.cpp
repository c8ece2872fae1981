// The login session where nothing tells of it: no session, awake
// displays; the languages from the environment.
#include "desktop_session.hpp"

#include <cstdlib>

namespace kivo_assist::desktop_session {

Result<std::map<std::string, bool>> session_flags() { return fail("no login session"); }

bool displays_asleep() { return false; }

Result<std::unique_ptr<Watch>> watch(Notify notify) {
  (void)notify;
  return fail("no login session to follow");
}

std::vector<std::string> preferred_languages() {
  // The first of the variables that is set and not empty names them.
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    std::string tag = value.substr(start, end - start);
    tag = tag.substr(0, tag.find_first_of(".@"));
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    if (!tag.empty() && tag != "C" && tag != "POSIX") tags.push_back(tag);
    start = end + 1;
  }
  if (tags.empty()) tags.push_back("en");
  return tags;
}

Result<void> lock_session() { return fail("no login session to lock"); }

}  // namespace kivo_assist::desktop_session

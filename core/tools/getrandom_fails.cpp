// getrandom_fails: runs a command in which every getrandom(2) call fails with
// a chosen error, so that tests can watch how programs meet a failing random
// source. The filter is inherited by the command and everything it starts.
//
//   getrandom_fails ERRNO -- COMMAND [ARGS...]
//
// ERRNO is a number or a name such as EIO, EAGAIN or ENOSYS.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<int> parse_errno(std::string_view text) {
  static const std::map<std::string_view, int> kNames = {
      {"EIO", EIO},       {"EAGAIN", EAGAIN}, {"EINTR", EINTR},   {"ENOSYS", ENOSYS},
      {"EFAULT", EFAULT}, {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}, {"EPERM", EPERM},
  };
  if (const auto it = kNames.find(text); it != kNames.end()) return it->second;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 4095) {
    return std::nullopt;
  }
  return value;
}

int usage() {
  std::fprintf(stderr, "usage: getrandom_fails ERRNO -- COMMAND [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") return usage();
  const std::optional<int> error = parse_errno(argv[1]);
  if (!error) return usage();

  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    std::fprintf(stderr, "getrandom_fails: seccomp_init failed\n");
    return 2;
  }
  int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(*error)),
                            SCMP_SYS(getrandom), 0);
  if (rc == 0) rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) {
    std::fprintf(stderr, "getrandom_fails: cannot install the filter: %s\n", std::strerror(-rc));
    return 2;
  }
  execvp(argv[3], argv + 3);
  std::fprintf(stderr, "getrandom_fails: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}

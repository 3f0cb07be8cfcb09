// Runs a program as a child process and collects what it printed and how it
// ended. For tests that drive executables from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Where the child's standard output goes.
enum class Stdout { Captured, DevFull, Closed };

inline ProcessResult run_process(const std::vector<std::string>& args,
                                 Stdout stdout_mode = Stdout::Captured) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    if (stdout_mode == Stdout::Captured) {
      dup2(out_pipe[1], STDOUT_FILENO);
    } else if (stdout_mode == Stdout::DevFull) {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, STDOUT_FILENO);
    } else {
      close(STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Child is a program running with its standard input and output on pipes
// that the test holds, so that the test can read what it prints as it prints
// it, answer it, or stop reading. Its standard error is collected.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    for (const int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // read_until reads the child's output until it holds |text|, for at most
  // |seconds|; false when the text did not come in time.
  bool read_until(const std::string& text, int seconds) {
    const auto deadline = seconds * 1000;
    int waited = 0;
    while (out_text.find(text) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (waited >= deadline) return false;
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      out_text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // read_some reads exactly |n| bytes of the child's output, no more, as
  // `head -c N` does; false when they did not come within |seconds|.
  bool read_some(std::size_t n, int seconds) {
    int waited = 0;
    for (std::size_t got = 0; got < n;) {
      pollfd p{out_, POLLIN, 0};
      if (waited >= seconds * 1000) return false;
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char buffer[4096];
      const ssize_t r = read(out_, buffer, std::min(sizeof buffer, n - got));
      if (r <= 0) return false;
      out_text.append(buffer, static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // stop_reading closes the test's end of the child's output.
  void stop_reading() {
    close(out_);
    out_ = -1;
  }
  // answer writes |text| to the child's input.
  void answer(const std::string& text) {
    if (write(in_, text.data(), text.size()) < 0) throw std::runtime_error("write failed");
  }
  // finish reads what is left and waits for the child; its status as
  // ProcessResult gives it.
  ProcessResult finish() {
    close(in_);
    in_ = -1;
    ProcessResult result;
    for (int* fd : {&out_, &err_}) {
      if (*fd < 0) continue;
      char buffer[4096];
      for (ssize_t n; (n = read(*fd, buffer, sizeof buffer)) > 0;) {
        (fd == &out_ ? out_text : result.err).append(buffer, static_cast<std::size_t>(n));
      }
      close(*fd);
      *fd = -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.out = out_text;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  std::string out_text;  // what has been read so far

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// lines splits |text| at newlines; a final newline ends the last line.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace testsupport

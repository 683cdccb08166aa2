// A program of the panel's own machine run inside a pseudo terminal, so that the web terminal
// can offer a real interactive terminal (line editing, colours, full-screen programs).
//
// A PTY is a byte stream both ways plus a size: what is written is the program's keyboard
// input, what is read is its terminal output (text with VT escape sequences), and the size can
// change while the program runs. The program runs as the leader of a session of its own with
// the terminal as its controlling terminal, so that closing ends everything it started in it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vl::localpty {

// The largest width or height a terminal is given.
inline constexpr int kMaxSize = 1000;

// `def` for a value of 0 or less, kMaxSize for a value above it, else the value.
int clampSize(int value, int def);

// One running program and its terminal, owned by the caller of Start, which must Close it (the
// destructor does when the caller did not). One task may Read while another Writes and
// Resizes; Close may come from any task, any number of times.
class PTY {
 public:
  // Starts the program named by argv[0] (looked up on the search path) with the other elements
  // as its arguments, in a terminal of cols x rows (80 x 24 for values of 0 or less, at most
  // 1000 x 1000). Errors: "localpty: empty command", "localpty: start <argv[0]>: <cause>", or the
  // failing terminal call.
  static Result<std::unique_ptr<PTY>> Start(const std::vector<std::string>& argv, int cols,
                                            int rows);
  ~PTY();
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;

  // Terminal output. Once the program has ended, the output still buffered is returned and then
  // 0 (the end); after Close, 0 at once.
  Result<size_t> Read(char* buf, size_t n);
  // Keyboard input: the whole of `data`, or an error once the program has ended or Close ran.
  Result<size_t> Write(std::string_view data);
  // Changes the terminal size (each value at most 1000). Values of 0 or less change nothing; so
  // does any call after the program ended or Close ran. No error then.
  Result<void> Resize(int cols, int rows);
  // Ends the program (and its process group) when it still runs, waits until it has ended,
  // unblocks Read and Write, and frees the terminal. Always no error; later calls return at once.
  Result<void> Close();

  pid_t pid() const { return pid_; }
  // The wait status of the ended program (see waitpid), once Close has run.
  std::optional<int> WaitStatus() const;

 private:
  PTY() = default;
  void watchExit();
  // Marks the start of a Read or Write; false once the terminal is closed.
  bool enter();
  void leave();

  int master_ = -1;
  int wake_[2] = {-1, -1};  // written once by Close; wakes blocked reads and writes
  pid_t pid_ = -1;
  std::thread watcher_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // the program has ended (not reaped yet)
  bool closing_ = false;
  bool closed_ = false;
  int active_ = 0;  // Read and Write calls in progress
  std::optional<int> status_;
  std::once_flag close_once_;
};

}  // namespace vl::localpty

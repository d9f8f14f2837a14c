// The stand-in's programs: the survey's script through a pipe, and the tools, each found in the
// absolute entries of PATH and started directly, with no command interpreter.
#include "konsole-posix.h"
#include "konsole.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace standin;

// The program in the absolute entries of PATH, searched here rather than by posix_spawnp: an
// empty or relative entry would let the working directory choose who gets the password. The
// Windows seam takes the system folder alone; this stand-in has none.
bool findProgram(const char* program, char* where, std::size_t size) {
  const char* path = std::getenv("PATH");
  for (const char* dir = path != nullptr ? path : "/usr/bin:/bin";;) {
    std::size_t len = std::strcspn(dir, ":");
    if (dir[0] == '/') {
      int n = std::snprintf(where, size, "%.*s/%s", static_cast<int>(len), dir, program);
      struct stat st;
      if (n > 0 && static_cast<std::size_t>(n) < size && stat(where, &st) == 0 &&
          S_ISREG(st.st_mode) && access(where, X_OK) == 0) {
        return true;
      }
    }
    if (dir[len] == '\0') {
      return false;
    }
    dir += len + 1;
  }
}

// name in the folder this executable lies in, whatever the working directory: 0, or why not.
int besideExe(const char* name, char* where, std::size_t size) {
  ssize_t n = readlink("/proc/self/exe", where, size);
  if (n < 0) {
    return errno;
  }
  if (n == 0 || static_cast<std::size_t>(n) >= size) {
    return ENAMETOOLONG;
  }
  where[n] = '\0';
  char* slash = std::strrchr(where, '/');
  std::size_t folder = static_cast<std::size_t>(slash - where) + 1;
  int w = std::snprintf(slash + 1, size - folder, "%s", name);
  return w >= 0 && static_cast<std::size_t>(w) < size - folder ? 0 : ENAMETOOLONG;
}

int waitFor(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// After a program (-1: none started): its exit status, and our mode anew, as the program may
// have left the terminal in another.
int ended(pid_t pid) {
  int status = pid < 0 ? -1 : waitFor(pid);
  afterProgram();
  return status;
}

// What a start needs beyond the call: the program found, the survey's script and program, and
// the tools' arguments in the terminal's encoding.
struct Programs {
  char exe[4096]; // the program start found; the survey's argv[0] points here
  char script[4096];
  pid_t surveyPid; // the program behind the survey's stream
  char args[8192];
};

Programs programs = {{}, {}, -1, {}};

// Starts the program, found in PATH, with argv, its standard output on out unless that is -1.
// Gives its pid, or -1 after the one line the program says of its own when it could not start.
pid_t start(const char* program, char* const* argv, int out) {
  char* exe = programs.exe;
  if (!findProgram(program, exe, sizeof programs.exe)) {
    notStarted(program, ENOENT);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  }
  pid_t pid = -1;
  int error = posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    notStarted(program, error);
    return -1;
  }
  return pid;
}

// A descriptor or stream that closes when it goes out of scope.
void closeDescriptor(int* fd) {
  close(*fd);
}
using Descriptor = std::unique_ptr<int, void (*)(int*)>;
using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

} // namespace

namespace kon {

using namespace standin;

std::FILE* _popen(const char* program, const char* script, const char* option) {
  setUp();
  begin(quiet);
  char* scriptPath = programs.script;
  int error = besideExe(script, scriptPath, sizeof programs.script);
  if (error != 0) {
    notStarted(program, error);
    return nullptr;
  }
  // The read end closes on exec, so the tools started later do not hold it.
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    sayFailed("Die Pipe zu ", program, " konnte nicht angelegt werden", errno);
    return nullptr;
  }
  Descriptor readEnd(&fds[0], closeDescriptor);
  Descriptor writeEnd(&fds[1], closeDescriptor); // ours open, the read would never end
  Stream stream(fdopen(fds[0], "r"), std::fclose);
  if (stream == nullptr) {
    sayFailed("Die Pipe zu ", program, " konnte nicht angelegt werden", errno);
    return nullptr;
  }
  static_cast<void>(readEnd.release()); // the stream holds it
  char* argv[] = {programs.exe, scriptPath, const_cast<char*>(option), nullptr};
  programs.surveyPid = start(program, argv, fds[1]);
  return programs.surveyPid < 0 ? nullptr : stream.release();
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  // Text mode, as on Windows: CR LF arrives as one line feed.
  int n = 0;
  int c = 0;
  while (c != '\n' && n < size - 1 && (c = std::getc(stream)) != EOF) {
    if (c == '\r') {
      int next = std::getc(stream);
      if (next == '\n') {
        c = '\n';
      } else {
        std::ungetc(next, stream); // EOF puts nothing back
      }
    }
    buffer[n++] = static_cast<char>(c);
  }
  if (n == 0) {
    return nullptr;
  }
  buffer[n] = '\0';
  return buffer;
}

int _pclose(std::FILE* stream) {
  std::fclose(stream);
  return ended(programs.surveyPid);
}

int runTool(const char* program, const char* const* args, int count) {
  setUp();
  begin(found);
  // The name and arguments in the terminal's encoding, straight into the arena, which is wiped
  // below as far as it was used. A character the encoding cannot hold is not replaced: the
  // tool does not run.
  char* text = programs.args;
  const std::size_t room = sizeof programs.args;
  char* argv[16] = {}; // ends with a null pointer
  std::size_t used = 0;
  int error = count + 2 <= 16 ? 0 : E2BIG; // why the arguments are not ready
  for (int i = -1; i < count && error == 0; ++i) {
    argv[i + 1] = text + used;
    for (const char* p = i < 0 ? program : args[i]; *p != '\0' && error == 0; ++p) {
      int n = used + MB_LEN_MAX + 1 < room ? encodeChar(static_cast<unsigned char>(*p), text + used)
                                           : 0;
      error = n < 0 ? EILSEQ : n == 0 ? E2BIG : 0;
      used += error == 0 ? static_cast<std::size_t>(n) : 0;
    }
    text[used++] = '\0';
  }
  pid_t pid = -1;
  if (error != 0) {
    notStarted(program, error);
  } else {
    pid = start(program, argv, -1);
  }
  std::size_t touched = used + MB_LEN_MAX;
  kon::wipe(text, touched < room ? touched : room);
  return ended(pid);
}

} // namespace kon

// orvane-pac: runs FindProxyForURL(url, host) of the proxy auto-configuration script on standard
// input and writes its answer to standard output. The engine starts it for each evaluation, so a
// script that loops or crashes the evaluator ends only this process, and libpacparser's global
// state never lives in the engine.
//
//   orvane-pac <url> <host> < script        exit 0: answered; 2: not a script; 3: no answer

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include <pacparser.h>

namespace {

int quiet(const char*, va_list) { return 0; }

bool read_all(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const auto w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string script;
  if (!read_all(0, script)) return 2;
  pacparser_set_error_printer(&quiet);
  if (pacparser_init() == 0 || pacparser_parse_pac_string(script.c_str()) == 0) return 2;
  const char* answer = pacparser_find_proxy(argv[1], argv[2]);
  // Who frees the answer differs between the library's paths; what it holds goes with the process,
  // so it ends at once, without running exit handlers over the library's state.
  ::_exit(answer == nullptr ? 3 : write_all(1, answer, std::strlen(answer)) ? 0 : 4);
}

#include "tests/support/nginx.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/support/proxies.hpp"

namespace orvane::test {

Nginx::Nginx(std::string_view rate, std::string_view server) {
  const std::filesystem::path program = "/usr/sbin/nginx";
  if (!std::filesystem::exists(program)) throw std::runtime_error("nginx is not installed");
  const auto root = dir_.path();
  std::filesystem::create_directories(root / "www");
  std::filesystem::create_directories(root / "tmp");
  const auto conf = root / "nginx.conf";
  process_ = start_on_port(port_, false, "nginx", [&](int port) {
    std::ofstream out(conf);
    const auto tmp = (root / "tmp").string();
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (root / "nginx.pid").string() << ";\nerror_log stderr;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  log_format orvane '$msec $request_method $request_uri $status';\n"
        << "  access_log " << (root / "access.log").string() << " orvane;\n"
        << "  client_body_temp_path " << tmp << "; proxy_temp_path " << tmp << "; fastcgi_temp_path " << tmp
        << "; uwsgi_temp_path " << tmp << "; scgi_temp_path " << tmp << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (root / "www").string() << ";\n"
        << "    limit_rate " << rate << ";\n" << server << "\n  }\n}\n";
    out.close();
    return std::make_unique<ChildProcess>(program, std::vector<std::string>{"-p", root.string(), "-e", "stderr", "-c", conf.string()},
                                          std::vector<std::string>{"PATH=/usr/bin:/bin"});
  });
}

std::vector<Nginx::Logged> Nginx::requests() const {
  std::vector<Logged> out;
  std::ifstream in(dir_.path() / "access.log");
  Logged entry;
  while (in >> entry.at >> entry.method >> entry.uri >> entry.status) out.push_back(entry);
  return out;
}

void Nginx::put(const std::string& name, std::string_view content) {
  const auto file = dir_.path() / "www" / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace orvane::test

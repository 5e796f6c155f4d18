#pragma once
// The loopback update server and CONNECT proxy of tests/fixtures, run as child
// processes of a test, each in a temporary folder of its own.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenwold::test {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One python3 fixture script; started on port 0 unless a port is given, and
// ready once it has written the port it bound.
class FixtureProcess {
public:
    FixtureProcess(std::filesystem::path dir, std::string script, std::vector<std::string> args);
    ~FixtureProcess();
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;

    void start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::vector<std::string> log() const;  // one entry per request line, in order

private:
    std::filesystem::path dir_;
    std::string script_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int port_ = 0;
};

std::filesystem::path pki_file(std::string_view name);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

class UpdateServer {
public:
    // certificate: "server" (signed by the test CA) or "untrusted-server"
    explicit UpdateServer(const std::filesystem::path& dir, std::string_view certificate = "server");

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/client/"; }
    int port() const { return process_.port(); }
    void put(std::string_view name, std::string_view content) const;
    void set_faults(std::string_view json) const;  // read again by the server on every request
    std::vector<std::string> requests() const { return process_.log(); }
    // The requests again, each line followed by its User-Agent (or -).
    std::vector<std::string> requests_with_agents() const;
    void stop() { process_.stop(); }
    void start(int port) { process_.start(port); }

private:
    std::filesystem::path root_, faults_;
    FixtureProcess process_;
};

class ConnectProxy {
public:
    ConnectProxy(const std::filesystem::path& dir, bool refuse);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    std::vector<std::string> requests() const { return process_.log(); }

private:
    FixtureProcess process_;
};

}  // namespace quenwold::test

/*
 * Runs python3 fixture scripts as child processes and gives tests files to serve and logs to read.
 * A script is spawned with a port file path, and start polls until that file appears, then reads
 * the bound port from it. Tests and scripts share state only through files in one folder: content
 * and faults go in through write_file, request lines come back through read_file. That folder must
 * outlive the process using it.
 */
#include "fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quenwold::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenwold-fetch-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing filesystem_error,
    // which would terminate the program from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::filesystem::path pki_file(std::string_view name) { return fs::path(QUENWOLD_TEST_PKI_DIR) / name; }

// A file that cannot be opened gives an empty string, so log() is an empty list until the script
// has written something.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        // The inner block closes the stream, flushing it, before the rename publishes the file.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // The server may read the file at any moment; it sees the old or the new one.
    fs::rename(tmp, path);
}

FixtureProcess::FixtureProcess(fs::path dir, std::string script, std::vector<std::string> args)
    : dir_(std::move(dir)), script_(std::move(script)), args_(std::move(args)) {
    start();
}

FixtureProcess::~FixtureProcess() { stop(); }

void FixtureProcess::start(int port) {
    const fs::path port_file = dir_ / "port";
    // A port file left by an earlier start would end the wait below at once, with the old port.
    fs::remove(port_file);
    std::vector<std::string> argv = {QUENWOLD_PYTHON, std::string(QUENWOLD_FIXTURES_DIR) + "/" + script_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    argv.insert(argv.end(), {"--port", std::to_string(port), "--port-file", port_file.string(), "--log",
                             (dir_ / "requests.log").string()});
    // These pointers lead into argv's strings, so argv must not change until the spawn returns.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
        throw std::runtime_error("could not start " + script_);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(port_file)) {
        int status = 0;
        // With WNOHANG this gives 0 while the child runs; its pid means it has ended and been
        // reaped, so pid_ is cleared to keep stop() from signalling a reused pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(script_ + " ended before it was ready");
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(script_ + " did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = std::stoi(read_file(port_file));
}

void FixtureProcess::stop() {
    // Makes a second stop harmless, and keeps kill from getting 0 or -1, which address whole
    // groups of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> FixtureProcess::log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {
fs::path made_dir(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}
}  // namespace

// Members initialise in declaration order, so root_ and faults_ must stay declared before
// process_, whose arguments read them. Creating root also creates dir, where the script's files
// go.
UpdateServer::UpdateServer(const fs::path& dir, std::string_view certificate)
    : root_(made_dir(dir / "root")),
      faults_(dir / "faults.json"),
      process_(dir, "update_server.py",
               {"--root", root_.string(), "--faults", faults_.string(), "--cert",
                pki_file(std::string(certificate) + ".pem").string(), "--key",
                pki_file(std::string(certificate) + "-key.pem").string(), "--agent-log",
                (dir / "agents.log").string()}) {}

std::vector<std::string> UpdateServer::requests_with_agents() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root_.parent_path() / "agents.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void UpdateServer::put(std::string_view name, std::string_view content) const {
    write_file(root_ / name, content);
}

void UpdateServer::set_faults(std::string_view json) const { write_file(faults_, json); }

ConnectProxy::ConnectProxy(const fs::path& dir, bool refuse)
    : process_(made_dir(dir), "connect_proxy.py",
               refuse ? std::vector<std::string>{"--refuse"} : std::vector<std::string>{}) {}

}  // namespace quenwold::test

/*
 * Lets tests talk to a real server on this machine: TestCertificates makes a CA and a server
 * certificate with the openssl tool, and TestServer starts a python child that uses them and
 * reports its port. A failed step shows up as ok() being false or port() being 0, so tests check
 * those before going on.
 */
#pragma once

// A throwaway certificate authority and a loopback HTTPS (or plain HTTP)
// server run by /usr/bin/python3, for the transport and download tests.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace selfupdate::testing {

// Runs a shell command line built from fixed text and test-made paths.
inline bool runQuiet(const std::string& command) {
  // The braces make the redirection cover the whole command line, while a redirection inside the
  // command still goes to its own file.
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A test CA and a server certificate for IP 127.0.0.1 signed by it.
class TestCertificates {
 public:
  TestCertificates() {
    const std::string d = dir_.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Later steps use the files of earlier ones, so the chain stops at the first failure. Each
    // step runs in a new shell and has to change into the folder again.
    ok_ = runQuiet("cd '" + d + "' && openssl req -x509" + ec +
                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=tesvo-test-ca"
                   " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
          runQuiet("cd '" + d + "' && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1") &&
          runQuiet(
              "cd '" + d +
              "' && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
              "extendedKeyUsage=serverAuth\\n' > ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
              " -CAcreateserial -out server.pem -days 2 -extfile ext.cnf");
  }
  bool ok() const { return ok_; }
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile() const { return dir_.file("server.pem"); }
  std::string keyFile() const { return dir_.file("server.key"); }

 private:
  tesvo::testing::TempDir dir_;
  bool ok_ = false;
};

// The python server, serving files below `root` at /file/...; plain HTTP
// when no certificate is given.
class TestServer {
 public:
  TestServer(const std::string& root, const TestCertificates* certs) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {"/usr/bin/python3", TESVO_SOURCE_DIR "/tests/selfupdate/https_test_server.py",
                                     root};
    if (certs != nullptr) {
      args.push_back(certs->certFile());
      args.push_back(certs->keyFile());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a child that dies without printing a line ends
    // the read instead of blocking it, and port_ becomes 0.
    std::string line;
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
  }
  ~TestServer() {
    // A pid of -1 would make kill signal all processes it may reach. The wait after the signal
    // reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Two copies would both try to stop and reap the same child.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // The default host is the IP address that the test certificate is issued for.
  std::string url(const std::string& path, const std::string& scheme = "https",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace selfupdate::testing

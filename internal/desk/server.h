// The desktop window's HTTP side: the page, its state, the saving of the
// settings and the one test at a time, which the page may stop, on the
// loopback interface only, for whoever holds the window's key.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace kestrova::desk {

struct Options {
  std::string defaultAPI;  // reported while no API origin is saved
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // as Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and serves on a
  // thread of its own.
  [[nodiscard]] Result<> Start();
  // Stops serving, then stops a test that is still running and waits for
  // its clean-up: the container, the work directory, the upload copy. Safe
  // to call twice.
  void Stop();

  int Port() const;
  // The key that every request has to carry as `key` in its query: random,
  // made anew for each server, 64 hexadecimal digits.
  std::string Key() const;
  // "http://127.0.0.1:PORT/?key=KEY", the window's address.
  std::string Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::desk

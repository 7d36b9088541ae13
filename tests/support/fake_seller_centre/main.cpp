// The fake seller centre as a program of its own, for scripted checks and day-long simulations:
// prints one JSON line ({"port", "spki", "hosts", "browser_args", and "certificate", the CA
// file for an HTTPS client}) once it listens, then serves
// until SIGTERM or SIGINT.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "support/fake_seller_centre.h"

int main(int argc, char** argv) {
  CLI::App app{"Fake TikTok Shop seller centre for tests"};
  int port = 0;
  std::string journal;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)");
  app.add_option("--journal", journal, "file that receives every journal entry as one JSON line");
  CLI11_PARSE(app, argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  korv::test::FakeSellerCentre seller({.port = port, .journal_file = journal});
  nlohmann::json line = {{"port", seller.port()},
                         {"spki", seller.spki_sha256()},
                         {"hosts", korv::test::FakeSellerCentre::hosts()},
                         {"browser_args", seller.browser_switches()},
                         {"certificate", seller.certificate_file().string()}};
  std::cout << line.dump() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}

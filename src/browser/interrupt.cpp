#include "browser/interrupt.h"

#include <thread>

namespace korv::browser::interrupt {

namespace {
thread_local std::stop_token installed;
thread_local int shields = 0;
}  // namespace

Scope::Scope(std::stop_token token) : previous_(installed) { installed = std::move(token); }
Scope::~Scope() { installed = std::move(previous_); }

Shield::Shield() { ++shields; }
Shield::~Shield() { --shields; }

std::stop_token current() { return shields > 0 ? std::stop_token() : installed; }

bool requested() { return current().stop_requested(); }

void throw_if_requested() {
  if (requested()) throw OperationCancelled();
}

void sleep_for(std::chrono::steady_clock::duration pause) {
  std::stop_token token = current();
  if (!token.stop_possible()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, token, pause, [] { return false; });
  if (token.stop_requested()) throw OperationCancelled();
}

}  // namespace korv::browser::interrupt

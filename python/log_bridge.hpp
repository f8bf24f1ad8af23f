// The bridge from the pipeline's records to Python's standard logging: the logger "quarrix",
// with a NullHandler attached at import so that nothing is printed unless the application
// configures logging.
#pragma once

#include <Python.h>

#include <string_view>

#include "las/log.hpp"
#include "py_ref.hpp"

namespace quarrix_python {

inline constexpr const char* kLoggerName = "quarrix";

// Attaches a logging.NullHandler to the "quarrix" logger. Called once, at module
// initialisation; returns false with the Python error set.
[[nodiscard]] bool attach_null_handler();

// Forwards records to the "quarrix" logger for one extract() call. Use on the thread that holds
// the interpreter lock only: the pipeline hands its records over on the calling thread, so the
// workers never reach this. The first exception raised while logging is kept, later records are
// dropped, and finish() raises it again.
class LogBridge {
 public:
  // The bridge to the "quarrix" logger; ok() is false, with the Python error set, when the
  // logger could not be had.
  [[nodiscard]] static LogBridge open();
  [[nodiscard]] bool ok() const { return static_cast<bool>(logger_); }

  // Logs `message` at the logging level that matches `level` (WARNING, INFO, ...).
  void forward(las::log::Level level, std::string_view message);

  // Returns false with the kept exception raised when logging failed, true otherwise.
  [[nodiscard]] bool finish();

 private:
  PyRef logger_;
  PyRef failure_;
};

}  // namespace quarrix_python

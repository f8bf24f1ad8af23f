// Records of the pipeline as logging calls on the "quarrix" logger.
#include "log_bridge.hpp"

#include "errors.hpp"

namespace quarrix_python {
namespace {

// The numeric levels of Python's logging module.
int logging_level(las::log::Level level) {
  switch (level) {
    case las::log::Level::Error:
      return 40;
    case las::log::Level::Warn:
      return 30;
    case las::log::Level::Info:
      return 20;
    case las::log::Level::Debug:
      return 10;
    case las::log::Level::Trace:
    case las::log::Level::Off:
      break;
  }
  return 5;
}

PyRef get_logger() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return PyRef();
  return PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", kLoggerName));
}

}  // namespace

bool attach_null_handler() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  PyRef logger = get_logger();
  if (!logger) return false;
  PyRef handler = PyRef::steal(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
  if (!handler) return false;
  PyRef added = PyRef::steal(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get()));
  return static_cast<bool>(added);
}

LogBridge LogBridge::open() {
  LogBridge bridge;
  bridge.logger_ = get_logger();
  return bridge;
}

void LogBridge::forward(las::log::Level level, std::string_view message) {
  if (!logger_ || failure_) return;
  // The paths in the records are quoted, so the text is UTF-8; "replace" keeps a record even if
  // some lower layer's text were not.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyRef logged;
  if (text) {
    logged = PyRef::steal(
        PyObject_CallMethod(logger_.get(), "log", "iO", logging_level(level), text.get()));
  }
  if (!logged) failure_ = take_exception();
}

bool LogBridge::finish() {
  if (!failure_) return true;
  restore_exception(std::move(failure_));
  return false;
}

}  // namespace quarrix_python

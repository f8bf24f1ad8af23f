// Frustum: the constructor with its distance checks, contains(), the properties and the repr
// (which leaves the angles out).
#include "frustum.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "args.hpp"
#include "errors.hpp"
#include "geometry/float_text.hpp"
#include "value_object.hpp"

namespace quarrix_python {
namespace {

using quarrix_core::geometry::float_text;
using quarrix_core::geometry::frustum::Frustum;

// Null until create_frustum_type() has run; frustum_type() hands it out.
PyTypeObject* g_type = nullptr;  // kept for the life of the process

// The cast assumes self has the PyFrustum layout. That holds because only this type's slots,
// methods and getters call it.
const Frustum& frustum_of(PyObject* self) { return reinterpret_cast<PyFrustum*>(self)->value; }

// The order fixes the positional order: three origin coordinates, two phi/theta corner pairs, then
// the two distances. Each index here is the same index in bound and in v.
constexpr std::array<Parameter, 9> kNewParameters{{
    {"origin_x", true},
    {"origin_y", true},
    {"origin_z", true},
    {"phi1", true},
    {"theta1", true},
    {"phi2", true},
    {"theta2", true},
    {"min_distance", true},
    {"max_distance", true},
}};

// All nine arguments are required. Each one is converted to double before make_frustum sees any of
// them, and the result is built as an instance of the type passed in.
PyObject* frustum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 9> bound{};
    if (!bind_tuple_call("Frustum.__new__", kNewParameters, args, kwargs, bound)) return nullptr;
    std::optional<std::array<double, 9>> values = to_doubles(kNewParameters, bound);
    if (!values) return nullptr;
    // v[3] to v[6] are phi1, theta1, phi2 and theta2. v[7] and v[8] are min_distance and
    // max_distance.
    const auto& v = *values;
    return new_checked_value_object<PyFrustum>(
        type, quarrix_core::geometry::frustum::make_frustum(v[0], v[1], v[2], v[3], v[4], v[5],
                                                            v[6], v[7], v[8]));
  });
}

// Unlike Cylinder.contains, z is required here because the frustum test uses all three
// coordinates.
constexpr std::array<Parameter, 3> kContainsParameters{{
    {"x", true},
    {"y", true},
    {"z", true},
}};

PyObject* frustum_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    if (!bind_vector_call("Frustum.contains", kContainsParameters, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    // to_doubles converts the three bound values in kContainsParameters order, so p[0], p[1] and
    // p[2] are x, y and z.
    std::optional<std::array<double, 3>> point = to_doubles(kContainsParameters, bound);
    if (!point) return nullptr;
    const auto& p = *point;
    return PyBool_FromLong(frustum_of(self).contains_xyz(p[0], p[1], p[2]));
  });
}

// The repr shows the origin and the two distances and leaves out the four angles, so it cannot be
// passed back to the constructor.
PyObject* frustum_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Frustum& frustum = frustum_of(self);
    return new_unicode(fmt::format("Frustum(origin=({}, {}, {}), min_distance={}, max_distance={})",
                                   float_text(frustum.origin_x()), float_text(frustum.origin_y()),
                                   float_text(frustum.origin_z()),
                                   float_text(frustum.min_distance()),
                                   float_text(frustum.max_distance())));
  });
}

// The getters read the Frustum accessors and box each value as a Python float. The angles have no
// getter.
PyObject* get_origin_x(PyObject* self, void*) {
  return PyFloat_FromDouble(frustum_of(self).origin_x());
}
PyObject* get_origin_y(PyObject* self, void*) {
  return PyFloat_FromDouble(frustum_of(self).origin_y());
}
PyObject* get_origin_z(PyObject* self, void*) {
  return PyFloat_FromDouble(frustum_of(self).origin_z());
}
PyObject* get_min_distance(PyObject* self, void*) {
  return PyFloat_FromDouble(frustum_of(self).min_distance());
}
PyObject* get_max_distance(PyObject* self, void*) {
  return PyFloat_FromDouble(frustum_of(self).max_distance());
}

// The "contains($self, x, y, z)\n--\n\n" prefix is the form CPython reads as the text signature.
// The null entry ends the table.
PyMethodDef kMethods[] = {
    {"contains", as_method(frustum_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, x, y, z)\n--\n\n"
     "Check if a 3D point is inside the frustum.\n"
     "\n"
     "Args:\n"
     "    x: X coordinate\n"
     "    y: Y coordinate\n"
     "    z: Z coordinate\n"
     "\n"
     "Returns:\n"
     "    bool: True if the point is inside the frustum"},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make all five properties read-only. The phi and theta values are not exposed here.
PyGetSetDef kGetSet[] = {
    {"origin_x", get_origin_x, nullptr, nullptr, nullptr},
    {"origin_y", get_origin_y, nullptr, nullptr, nullptr},
    {"origin_z", get_origin_z, nullptr, nullptr, nullptr},
    {"min_distance", get_min_distance, nullptr, nullptr, nullptr},
    {"max_distance", get_max_distance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init, so all argument checks run in frustum_new when the object is created.
PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Frustum(origin_x, origin_y, origin_z, phi1, theta1, phi2, theta2, min_distance, "
         "max_distance)\n--\n\n"
         "Python wrapper for a frustum (truncated pyramid) geometry.\n"
         "\n"
         "A frustum is defined by an origin point, angular bounds (two corner angles),\n"
         "and distance bounds (near and far planes).\n"
         "\n"
         "Uses geographic coordinates:\n"
         "- phi (azimuth): measured clockwise from north (0-360 degrees)\n"
         "- theta (elevation): measured above/below horizontal (-90 to +90 degrees)")},
    {Py_tp_new, reinterpret_cast<void*>(frustum_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object)},
    {Py_tp_repr, reinterpret_cast<void*>(frustum_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Frustum. The name gives __module__
// "builtins" and __name__ "Frustum".
PyType_Spec kSpec = {
    "builtins.Frustum", static_cast<int>(sizeof(PyFrustum)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

// g_type is handed to create_type_once, and frustum_type() reads it afterwards.
PyObject* create_frustum_type() { return create_type_once(kSpec, g_type); }

// Returns null before create_frustum_type() has run.
PyTypeObject* frustum_type() noexcept { return g_type; }

}  // namespace quarrix_python

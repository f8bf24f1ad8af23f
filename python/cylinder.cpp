// Cylinder: the constructor and from_diameter with their checks, contains(), the properties and
// the repr.
#include "cylinder.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "args.hpp"
#include "errors.hpp"
#include "geometry/float_text.hpp"
#include "value_object.hpp"

namespace quarrix_python {
namespace {

using quarrix_core::geometry::float_text;
using quarrix_core::geometry::cylinder::VerticalCylinder;

// Null until create_cylinder_type() has run. After that, from_diameter uses it as the type of
// every object it builds, and cylinder_type() hands it out.
PyTypeObject* g_type = nullptr;  // kept for the life of the process

// The cast assumes self has the PyCylinder layout. That holds because only this type's slots,
// methods and getters call it.
const VerticalCylinder& cylinder_of(PyObject* self) {
  return reinterpret_cast<PyCylinder*>(self)->value;
}

// The order of these entries sets the positional order of the arguments and the index of each one
// in bound and in the converted values.
constexpr std::array<Parameter, 3> kNewParameters{{
    {"center_x", true},
    {"center_y", true},
    {"radius", true},
}};

// Binds positional and keyword arguments to the three names and converts each one to double. It
// then builds the object as an instance of the type passed in. The first step that fails ends the
// call with a null result.
PyObject* cylinder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    if (!bind_tuple_call("Cylinder.__new__", kNewParameters, args, kwargs, bound)) return nullptr;
    std::optional<std::array<double, 3>> values = to_doubles(kNewParameters, bound);
    if (!values) return nullptr;
    // v[0] is center_x, v[1] is center_y and v[2] is radius, following kNewParameters.
    const auto& v = *values;
    return new_checked_value_object<PyCylinder>(
        type, quarrix_core::geometry::cylinder::make_cylinder(v[0], v[1], v[2]));
  });
}

constexpr std::array<Parameter, 3> kFromDiameterParameters{{
    {"center_x", true},
    {"center_y", true},
    {"diameter", true},
}};

// A METH_STATIC function receives null in place of self, so the first parameter is ignored.
PyObject* cylinder_from_diameter(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    if (!bind_vector_call("Cylinder.from_diameter", kFromDiameterParameters, args, nargs, kwnames,
                          bound)) {
      return nullptr;
    }
    std::optional<std::array<double, 3>> values = to_doubles(kFromDiameterParameters, bound);
    if (!values) return nullptr;
    const auto& v = *values;
    // A static method gets no class, so the object is always built with g_type. Calling
    // from_diameter therefore yields exactly a Cylinder.
    return new_checked_value_object<PyCylinder>(
        g_type, quarrix_core::geometry::cylinder::make_cylinder_from_diameter(v[0], v[1], v[2]));
  });
}

constexpr std::array<Parameter, 3> kContainsParameters{{
    {"x", true},
    {"y", true},
    {"z", false},
}};

// x and y are converted one after the other, so the first argument that fails conversion is the
// one reported. z is optional.
PyObject* cylinder_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    if (!bind_vector_call("Cylinder.contains", kContainsParameters, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    const std::optional<double> x = to_double("x", bound[0]);
    if (!x) return nullptr;
    const std::optional<double> y = to_double("y", bound[1]);
    if (!y) return nullptr;
    // z plays no part in the answer but must still be a float when given.
    double z = 0.0;
    // An omitted optional argument leaves its slot in bound null, so z keeps the default 0.0.
    if (bound[2] != nullptr) {
      const std::optional<double> given = to_double("z", bound[2]);
      if (!given) return nullptr;
      z = *given;
    }
    // PyBool_FromLong maps the boolean result of contains_xyz to Python True or False.
    return PyBool_FromLong(cylinder_of(self).contains_xyz(*x, *y, z));
  });
}

// Every field goes through float_text, so the repr shows the same number text that float_text
// produces elsewhere.
PyObject* cylinder_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const VerticalCylinder& cylinder = cylinder_of(self);
    return new_unicode(fmt::format("Cylinder(center_x={}, center_y={}, radius={})",
                                   float_text(cylinder.center_x), float_text(cylinder.center_y),
                                   float_text(cylinder.radius)));
  });
}

PyObject* get_center_x(PyObject* self, void*) {
  return PyFloat_FromDouble(cylinder_of(self).center_x);
}
PyObject* get_center_y(PyObject* self, void*) {
  return PyFloat_FromDouble(cylinder_of(self).center_y);
}
PyObject* get_radius(PyObject* self, void*) { return PyFloat_FromDouble(cylinder_of(self).radius); }
// The diameter is derived rather than stored. For example, a radius of 2.5 gives 2.5 + 2.5 = 5.0.
PyObject* get_diameter(PyObject* self, void*) {
  const double radius = cylinder_of(self).radius;
  return PyFloat_FromDouble(radius + radius);
}

// The "name(args)\n--\n\n" prefix of each docstring is the form CPython reads as the text
// signature. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"from_diameter", as_method(cylinder_from_diameter),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_diameter(center_x, center_y, diameter)\n--\n\n"
     "Create a new vertical cylinder from center coordinates and diameter.\n"
     "\n"
     "Args:\n"
     "    center_x: X coordinate of the cylinder center\n"
     "    center_y: Y coordinate of the cylinder center\n"
     "    diameter: Diameter of the cylinder\n"
     "\n"
     "Returns:\n"
     "    Cylinder: A new vertical cylinder geometry"},
    {"contains", as_method(cylinder_contains), METH_FASTCALL | METH_KEYWORDS,
     "contains($self, x, y, z=0.0)\n--\n\n"
     "Check if a point is inside the cylinder.\n"
     "\n"
     "Args:\n"
     "    x: X coordinate\n"
     "    y: Y coordinate\n"
     "    z: Z coordinate (ignored for vertical cylinders)\n"
     "\n"
     "Returns:\n"
     "    bool: True if the point is inside the cylinder"},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry has a null setter, so every property is read-only and assigning to it raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"center_x", get_center_x, nullptr, nullptr, nullptr},
    {"center_y", get_center_y, nullptr, nullptr, nullptr},
    {"radius", get_radius, nullptr, nullptr, nullptr},
    {"diameter", get_diameter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type defines only tp_new and no tp_init, so all argument checks happen when the object is
// created.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Cylinder(center_x, center_y, radius)\n--\n\n"
                                  "Python wrapper for a vertical cylinder geometry.")},
    {Py_tp_new, reinterpret_cast<void*>(cylinder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value_object)},
    {Py_tp_repr, reinterpret_cast<void*>(cylinder_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Cylinder. The dotted name gives
// the class the __module__ "builtins" and the __name__ "Cylinder".
PyType_Spec kSpec = {
    "builtins.Cylinder", static_cast<int>(sizeof(PyCylinder)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

// g_type is handed to create_type_once. Both from_diameter and cylinder_type() read g_type
// afterwards.
PyObject* create_cylinder_type() { return create_type_once(kSpec, g_type); }

// Returns whatever g_type holds, which is null before create_cylinder_type() has run.
PyTypeObject* cylinder_type() noexcept { return g_type; }

}  // namespace quarrix_python

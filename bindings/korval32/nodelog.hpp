// The NodeLog type of tallyra._korval32, made by the module at initialisation.
#pragma once

#include <Python.h>

// A new reference to a new NodeLog type object, or nullptr with an exception set.
PyObject* korval_make_nodelog_type();

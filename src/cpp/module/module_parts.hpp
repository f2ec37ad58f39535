// The pieces of Tessaril.core.module, one file each; module_main.cpp puts them
// together in the order the module defines them.
#pragma once

#include "../pyutil.hpp"

namespace tessaril {
namespace module {

// code_files.cpp: gen_random_str, get_code_file, is_same_code, is_same_version.
void add_code_file_functions(py::module_& m);

// The Module class body, in member order:
// handle.cpp: __init__, __str__, __repr__, get_module_info, get_parent.
void add_handle_members(pyutil::ClassBuilder& cls);
// factories.cpp: show_all, use, use_online, create.
void add_factory_members(pyutil::ClassBuilder& cls);
// conformance.cpp: check_code.
void add_conformance_members(pyutil::ClassBuilder& cls);
// class_generation.cpp: _gen_cls.
void add_generation_members(pyutil::ClassBuilder& cls);

// template_type.cpp: get_template_type, defined after the class.
void add_template_function(py::module_& m);

}  // namespace module
}  // namespace tessaril

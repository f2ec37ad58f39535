// The pieces of Tessaril.core.module, one file each; module_main.cpp puts them
// together in the order the module defines them.
#pragma once

#include "../pyutil.hpp"

namespace tessaril {
namespace module {

// import_namespace.cpp: the private namespace where generated import statements run,
// bound as the module attribute _import_namespace.
void add_import_namespace(py::module_& m);
// The namespace dict, borrowed from the module that keeps it.
py::handle import_namespace();
// Execute statement text in the namespace, as exec(text, ns) would; a statement seen
// before is not compiled again, and one that only rebinds a loaded module's name
// does just that.
void run_statement(py::handle statement);
// A name as a statement in the namespace would see it: the namespace, then its
// builtins; NameError otherwise.
py::object namespace_get(py::handle name);
// A Python identifier, not a keyword, unchanged by the compiler's NFKC reading.
bool is_plain_name(py::handle word);

// code_files.cpp: gen_random_str, get_code_file, is_same_code, is_same_version.
void add_code_file_functions(py::module_& m);
// The module's is_same_code / is_same_version as its globals now are: the C++ directly
// while the global is still the module's own function, else whatever it was patched to.
bool call_is_same_code(py::handle code_path, py::handle code);
// Reads the code file first when the module's own is_same_code would answer: 1 or 0
// as it answers, or -1 (nothing done, no error) when the global is patched or the
// file does not open. A file that opens proves its folder exists.
int try_is_same_code(py::handle code_path, py::handle code);
// The module's own comparison of a code file with the code, for repairs: a file that is
// not valid UTF-8 counts as different.
bool cache_file_matches(py::handle code_path, py::handle code);
// Both str, equal once every CR and LF is dropped from both: a text as the compiler read
// it from a file (universal newlines) against the code the file was written from.
bool same_text_ignoring_breaks(py::handle a, py::handle b);
bool call_is_same_version(py::handle source_str, py::handle file, py::handle cls, py::handle new_version);

// code_cache_files.cpp: writing into the code cache folder, safely for other processes.
// Create the package folder if missing, and its "__init__.py" whenever that is missing.
void ensure_package_folder(py::handle package_path);
// Replace the file at path with text (str) encoded as UTF-8, atomically, and make sure
// the next import or reload of it reads the new source.
void write_code_file(py::handle path, py::handle text);
// The OSError subclass for errno err, naming filename, as open() raises it.
[[noreturn]] void raise_os_error(int err, py::handle filename);
// Whether path names something (os.path.exists), by one stat call for a str path.
bool path_exists(py::handle path);
// The filesystem bytes of a str path (nullptr and no error when it cannot be one:
// an embedded NUL or an unencodable character). `holder` keeps the bytes alive.
const char* fs_path(py::handle path, py::object& holder);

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

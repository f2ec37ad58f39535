// Names that several files of the extension read, made once for the process:
// attributes, record keys and globals under their Python spelling.
#pragma once

#include "../pyutil.hpp"

namespace tessaril {
namespace module {

// inline gives the including files one shared object per name, so each text is interned once. The
// Python string is made on the first get(), which must run with the interpreter lock held.
inline const pyutil::Name n_CUSTOM("CUSTOM");
inline const pyutil::Name n_INNER_CUSTOM("INNER_CUSTOM");
inline const pyutil::Name n_INPUT("INPUT");
inline const pyutil::Name n_MTYPE("MTYPE");
inline const pyutil::Name n_Module("Module");
inline const pyutil::Name n_ModulesTB("ModulesTB");
inline const pyutil::Name n_NON_CUSTOM("NON_CUSTOM");
inline const pyutil::Name n_OUTPUT("OUTPUT");
inline const pyutil::Name n_OnlineGraphsModulesTB("OnlineGraphsModulesTB");
inline const pyutil::Name n_TEMPLATE("TEMPLATE");
inline const pyutil::Name n_algo_mod_type_name("algo_mod_type_name");
inline const pyutil::Name n_cls("cls");
inline const pyutil::Name n_cls_name("cls_name");
inline const pyutil::Name n_empty("");
inline const pyutil::Name n_exists("exists");
inline const pyutil::Name n_find_one("find_one");
inline const pyutil::Name n_id("id");
inline const pyutil::Name n_info("info");
inline const pyutil::Name n_join("join");
inline const pyutil::Name n_level("level");
inline const pyutil::Name n_mtype("mtype");
inline const pyutil::Name n_name("name");
inline const pyutil::Name n_os("os");
// On a handle this attribute holds a built Module or None; the record key parent_id below holds
// only the id, with 0 for no parent.
inline const pyutil::Name n_parent("parent");
inline const pyutil::Name n_parent_cls_name("parent_cls_name");
inline const pyutil::Name n_parent_id("parent_id");
inline const pyutil::Name n_path("path");
inline const pyutil::Name n_replace("replace");
// Spelled without underscores in C++, where names with a double underscore are reserved; the
// import shortcut reads a module's spec through it.
inline const pyutil::Name n_spec("__spec__");

}  // namespace module
}  // namespace tessaril

// Names that several files of the extension read, made once for the process:
// attributes, record keys and globals under their Python spelling.
#pragma once

#include "../pyutil.hpp"

namespace tessaril {
namespace evaluate {

inline const pyutil::Name n_DataFrame("DataFrame");
inline const pyutil::Name n_GraphsTB("GraphsTB");
inline const pyutil::Name n_STATUS("STATUS");
inline const pyutil::Name n_SUCCESS("SUCCESS");
inline const pyutil::Name n_all_params("all_params");
inline const pyutil::Name n_id("id");
inline const pyutil::Name n_info("info");
inline const pyutil::Name n_node("node");
inline const pyutil::Name n_pd("pd");
inline const pyutil::Name n_store("store");

}  // namespace evaluate
}  // namespace tessaril

#include "module_parts.hpp"

namespace tessaril {
namespace module {

// Placeholder until this part is written.
void add_code_file_functions(py::module_& m) { (void)m; }

}  // namespace module
}  // namespace tessaril

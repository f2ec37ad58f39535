#include "module_parts.hpp"

namespace tessaril {
namespace module {

// Placeholder until this part is written.
void add_factory_members(pyutil::ClassBuilder& cls) { (void)cls; }

}  // namespace module
}  // namespace tessaril

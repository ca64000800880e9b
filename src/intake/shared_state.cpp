// Storage for the process-wide intake values declared in shared_state.hpp.
#include "intake/shared_state.hpp"

namespace intake {

std::string tableName;

}  // namespace intake

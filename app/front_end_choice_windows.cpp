#include "app/front_end_choice.h"

namespace quorin::common::cloud {

// No windows on Windows yet: the console the program runs in is its front end.
FrontEnd chooseFrontEnd(bool) {
    return FrontEnd::Terminal;
}

}  // namespace quorin::common::cloud

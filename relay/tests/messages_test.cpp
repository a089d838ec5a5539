#include "sivex/relay/messages.hpp"

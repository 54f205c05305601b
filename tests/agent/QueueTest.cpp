#include "AgentTestSupport.h"

// Everything of the types package in one include.
#pragma once

#include "internal/types/events.h"
#include "internal/types/messages.h"
#include "internal/types/records.h"
#include "internal/types/status.h"

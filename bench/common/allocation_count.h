// Every operator new of the process counts here (the replacement lives in allocation_count.cpp).
#pragma once

#include <cstddef>

std::size_t allocation_count();

#pragma once
// Log lines are UTF-8 here: the o-acute of "próba" is two bytes.
#define KELVO_O_ACUTE "\xC3\xB3"

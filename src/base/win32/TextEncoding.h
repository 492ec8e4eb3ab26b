#pragma once
// Log lines are in the ANSI code page on Windows: the o-acute of "próba" is
// the byte 0xF3.
#define KELVO_O_ACUTE "\xF3"

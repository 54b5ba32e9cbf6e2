/*
 * Keeps one stream pointer, which SetLogStream redirects and logLine writes through.
 */
#include "text/pch.h"

#include <iostream>

std::ostream* mylogStream = &std::cerr;

void SetLogStream(std::ostream& stream) { mylogStream = &stream; }

void logLine(const char* text) { *mylogStream << text << std::endl; }

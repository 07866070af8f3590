#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

class DesktopApp;

// The program categories that may open a file, by its extension, in order of preference; empty
// for any other extension.
const std::vector<std::string>& preferredCategories(std::string_view fileName);

// The program for a file of an "open" command: the given id when that program can open files
// and is of a category the extension lists, else the first program of the list that can open
// files, by those categories in order; nothing for an extension without categories.
const DetectedSoftware* chooseProgramFor(std::string_view id, std::string_view fileName,
                                         const std::vector<DetectedSoftware>& list);

// Starts the program with the file as its one argument, in the program's folder; not waited for.
Status launchWithFile(const std::string& program, const std::string& file);

}  // namespace kelvora

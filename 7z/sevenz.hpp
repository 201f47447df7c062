// The 7z reader's public interface in one include: errors and readers, the archive model,
// opening, header records, coders and entry extraction.
#pragma once

#include "7z/archive.hpp"
#include "7z/coders.hpp"
#include "7z/error.hpp"
#include "7z/header.hpp"
#include "7z/io.hpp"
#include "7z/model.hpp"
#include "7z/reader.hpp"

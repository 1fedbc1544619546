/* Word segmentation and dictionaries. */
#ifndef QUIRN_TOV_DICT_H
#define QUIRN_TOV_DICT_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

/* Views, indexing, maintenance and backup. */
#ifndef QUIRN_TOV_MAINT_H
#define QUIRN_TOV_MAINT_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

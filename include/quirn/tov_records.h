/* XML output, relevance and marking, record writes and field maps. */
#ifndef QUIRN_TOV_RECORDS_H
#define QUIRN_TOV_RECORDS_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

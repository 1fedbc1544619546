/* Field and index type tables, table structures, tables, views, catalog listings, indexing and backup. */
#ifndef QUIRN_TOV_CATALOG_H
#define QUIRN_TOV_CATALOG_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

/* Cluster, storage spaces and external sources. */
#ifndef QUIRN_TOV_CLUSTER_H
#define QUIRN_TOV_CLUSTER_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

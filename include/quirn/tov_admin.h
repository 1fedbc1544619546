/* Users, groups, access rights, server information and control. */
#ifndef QUIRN_TOV_ADMIN_H
#define QUIRN_TOV_ADMIN_H

#include "tov_base.h"
#include "tov_recordset.h"

#endif

/* The guide's second program: create a table, add records with SQL and with record text, and
   write and read a BLOB through a record set. Settings as in query.c. */
#include <quirn/tov.h>
#include <quirn/utf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* setting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v != NULL && v[0] != 0 ? v : fallback;
}

static int failed(const char* what, int32_t rc) {
    TOV_WCHAR wide[256];
    char text[768];
    TOV_ErrorString(rc, wide, (int32_t)sizeof wide);
    quirn_utf16_to_utf8(wide, text, sizeof text);
    fprintf(stderr, "%s: %s\n", what, text);
    return 1;
}

/* Fills one field of a table definition: its name, type (by name) and declared length. */
static int32_t defineField(FieldInfo* f, const char* name, const char* type, uint32_t length) {
    TOV_WCHAR wtype[32];
    int32_t sn;
    quirn_utf8_to_utf16(name, f->text1, 64);
    quirn_utf8_to_utf16(type, wtype, 32);
    sn = TOV_GetSNByFieldTypeName(wtype);
    if (sn < 0) return sn;
    f->typeWord = TOV_TYPEWORD(sn, 0);
    f->length = length;
    return 0;
}

static int32_t exec(TOV_HCONN conn, const char* utf8, RecordSetHandle* set) {
    TOV_WCHAR sql[512];
    quirn_utf8_to_utf16(utf8, sql, 512);
    return TOV_ExecSql(conn, set, sql, 0x200, 30, 1);
}

int main(void) {
    TOV_WCHAR host[64];
    LoginRecord login;
    TOV_HCONN conn = 0;
    RecordSetHandle set;
    int32_t rc;
    TableStructure* def;
    size_t defBytes;
    const unsigned char photo[] = {0x89, 'P', 'N', 'G', 0x00, 0xFF, 0x10};
    unsigned char back[64];

    memset(&login, 0, sizeof login);
    quirn_utf8_to_utf16(setting("QUIRN_HOST", "127.0.0.1"), host, 64);
    quirn_utf8_to_utf16(setting("QUIRN_USER", "admin"), login.szUser, 64);
    quirn_utf8_to_utf16(setting("QUIRN_PASSWORD", ""), login.szPassword, 64);
    rc = TOV_OpenConn(host, (uint16_t)atoi(setting("QUIRN_PORT", "4409")), &login, &conn);
    memset(&login, 0, sizeof login);
    if (rc < 0) return failed("login", rc);

    /* A table of n fields takes offsetof(TableStructure, fields) + n * sizeof(FieldInfo). */
    defBytes = offsetof(TableStructure, fields) + 3 * sizeof(FieldInfo);
    def = (TableStructure*)calloc(1, defBytes);
    if (def == NULL) return 1;
    quirn_utf8_to_utf16("notes", def->name, 256);
    def->info.fieldCount = 3;
    if ((rc = defineField(&def->fields[0], "title", "VCHAR", 200)) < 0 ||
        (rc = defineField(&def->fields[1], "body", "MTEXT", 65536)) < 0 ||
        (rc = defineField(&def->fields[2], "photo", "LOB", 0)) < 0)
        return failed("field type", rc);
    rc = TOV_CreateTable(conn, def);
    free(def);
    if (rc < 0) return failed("create table", rc);

    /* Records by SQL ... */
    rc = exec(conn, "INSERT INTO notes (title, body) VALUES ('first', 'written with SQL')", &set);
    if (rc < 0) return failed("insert", rc);
    printf("inserted %d record(s)\n", (int)set.iRecCount);

    /* ... and by record text: a line naming the fields, then one line a record, tabs between
       the fields (records.md has the escapes). */
    {
        const char* text = "title\tbody\nsecond\tline one\\nline two\n";
        const size_t units = strlen(text) + 1;
        RecordText* rec = (RecordText*)calloc(1, offsetof(RecordText, szText) + units * 2);
        if (rec == NULL) return 1;
        quirn_utf8_to_utf16("notes", rec->szTable, 256);
        quirn_utf8_to_utf16(text, rec->szText, units);
        rec->nLen = (int32_t)(units * 3); /* room for the narrow form */
        rc = TOV_AddRecord(conn, rec);
        free(rec);
        if (rc < 0) return failed("add record", rc);
        printf("added %d record(s)\n", (int)rc);
    }

    /* A BLOB is written through a record set of plain table fields: record 0, field 2. */
    rc = exec(conn, "SELECT title, body, photo FROM notes ORDER BY title", &set);
    if (rc < 0) return failed("select", rc);
    rc = TOV_SetBLob(conn, (const QueryKey*)&set, 0, 2, 0, photo, (int32_t)sizeof photo);
    if (rc < 0) return failed("write blob", rc);
    memset(back, 0, sizeof back);
    rc = TOV_GetBLob(conn, (const QueryKey*)&set, 0, 2, 0, back, (int32_t)sizeof back, 1);
    if (rc < 0) return failed("read blob", rc);
    printf("the photo has %d bytes, %s\n", (int)rc,
           rc == (int32_t)sizeof photo && memcmp(back, photo, sizeof photo) == 0 ? "as written"
                                                                                 : "CHANGED");
    TOV_CloseSql(conn, &set);
    TOV_CloseConn(conn);
    return rc == (int32_t)sizeof photo && memcmp(back, photo, sizeof photo) == 0 ? 0 : 1;
}

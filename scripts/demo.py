"""A first use of orvantadb: an encrypted database file, a table, rows in, rows out.

Run with the built package on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 -P scripts/demo.py
"""
import os
import tempfile

import orvantadb


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "demo.odb")
        # A new database file protected by a passphrase; everything written to
        # it is encrypted and authenticated.
        with orvantadb.connect(path, key="correct horse battery staple", create=True) as db:
            db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, stars INTEGER)")
            for row in [(1, "encrypted pages", 5), (2, "snapshot readers", 4),
                        (3, "vector search", 5)]:
                db.execute("INSERT INTO notes VALUES ($1, $2, $3)", list(row))
            result = db.query("SELECT id, title, stars FROM notes WHERE stars >= $1 ORDER BY id",
                              [5])
            print(result)
            for row in result.to_dicts():
                print(row)
        # Reopening needs the passphrase.
        try:
            orvantadb.connect(path, key="wrong passphrase")
        except orvantadb.EncryptionError as e:
            print("wrong passphrase refused:", e)


if __name__ == "__main__":
    main()

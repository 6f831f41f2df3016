"""A first use of orvantadb: an encrypted database file, a table, rows in, rows out.

Run with the built package on the path, e.g.
    PYTHONPATH=build/python /usr/bin/python3 -P scripts/demo.py
"""
import os
import tempfile

import orvantadb

PASSPHRASE = "correct horse battery staple"


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "demo.odb")
        # A new database file protected by a passphrase; every page written to
        # it is encrypted and authenticated.
        with orvantadb.connect(path, key=PASSPHRASE, create=True) as db:
            db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, stars INTEGER)")
            result = db.query(
                "INSERT INTO notes VALUES ($1, $2, $3), ($4, $5, $6), ($7, $8, $9) "
                "RETURNING id, title, stars",
                [1, "encrypted pages", 5, 2, "snapshot readers", 4, 3, "vector search", 5])
            print(result)
            for row in result.to_dicts():
                print(row)

        with open(path, "rb") as f:
            print("plaintext on disk:", b"snapshot readers" in f.read())
        # Reopening needs the passphrase.
        with orvantadb.connect(path, key=PASSPHRASE) as db:
            print("tables after reopening:", db.tables())
        try:
            orvantadb.connect(path, key="wrong passphrase")
        except orvantadb.EncryptionError as e:
            print("wrong passphrase refused:", e)


if __name__ == "__main__":
    main()

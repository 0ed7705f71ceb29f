"""Building blocks of the MongoDB test server (tests/peers/mongo_peer.py)."""

namespace tarnwick::worldgen {}

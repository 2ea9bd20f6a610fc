namespace tarnwick::manifest {}

"""tavrin: robot control for a small wheeled robot, running against an in-process mock robot.

Import the modules you need: ``tavrin.hal`` (devices), ``tavrin.foundation`` (shared records
and switches), ``tavrin.kinematics`` and ``tavrin.tandem`` (chassis kinematics). Nothing is imported here, so each module's import order stays explicit.
"""

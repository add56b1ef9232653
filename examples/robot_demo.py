"""A robot program against the mock robot: drive two wheel motors and read them back."""

import os
import tempfile
import time

import tavrin.foundation as foundation
import tavrin.hal as hal
import tavrin.tandem as tandem


def main() -> None:
    print("tavrin demo: two wheel motors on the mock robot")

    left = hal.Motor(0)
    right = hal.Motor(1, inverted=True)
    print(f"left motor on port {left.port} (inverted={left.inverted}), "
          f"right motor on port {right.port} (inverted={right.inverted})")
    print(f"default calibration: {left.get_calibration()!r}")

    left.set_speed(50)
    right.set_speed(50)
    print("both wheels at 50 % power")

    left.set_velocity(300)
    right.set_velocity(300)
    print("both wheels at a velocity target of 300 BEMF units")
    print(f"positions: left={left.get_position()} right={right.get_position()} ticks; "
          f"back-EMF: left={left.get_bemf()} right={right.get_bemf()}")

    tuned = foundation.MotorCalibration(ticks_to_rad=0.0045, vel_lpf_alpha=0.3,
                                        pid_gains=foundation.PidGains(kp=1.5, ki=0.25, kd=0.0))
    left.set_calibration(tuned)
    print(f"left calibration now: {left.get_calibration()!r}")

    try:
        left.set_speed(150)
    except IndexError as error:
        print(f"refused power 150 %: {error}")

    left.brake()
    right.off()
    print("left braked, right switched off; all motors stop again at exit")

    differential_drive_demo()
    sensors_servo_and_heartbeat()
    calibrate_ir_sensors()
    health_check_and_odometry()


def differential_drive_demo() -> None:
    print("differential drive: wheelbase 0.2 m, wheel radius 0.05 m, motors on ports 2 and 3")
    kin = tandem.DifferentialKinematics(hal.Motor(2), hal.Motor(3, inverted=True), wheelbase=0.2, wheel_radius=0.05)
    print(f"wheel motors on ports {[m.port for m in kin.motors]}")
    commands = [
        ("straight ahead", foundation.ChassisVelocity(0.5, 0.0, 0.0)),
        ("turn on the spot", foundation.ChassisVelocity(0.0, 0.0, 1.0)),
        ("curve left", foundation.ChassisVelocity(0.5, 0.0, 1.0)),
    ]
    for label, cmd in commands:
        out = kin.apply_command(cmd, 0.02)
        print(f"{label}: {cmd!r} -> wheel speeds {[round(w, 3) for w in out.wheel_speeds]} rad/s, "
              f"saturated={out.saturated}")
    kin.set_max_wheel_speed(5.0)
    out = kin.apply_command(commands[2][1], 0.02)
    print(f"curve left with wheels limited to 5 rad/s -> {[round(w, 3) for w in out.wheel_speeds]} rad/s, "
          f"saturated={out.saturated}")
    kin.apply_power_command(foundation.ChassisVelocity(1.0, 0.0, 1.0), 50)
    print("open-loop power 50 % along a left curve (left 41 %, right 50 %)")
    kin.hard_stop()
    print("both wheels braked")


def sensors_servo_and_heartbeat() -> None:
    print("tavrin demo: sensors, IMU, a servo and the heartbeat")

    line_sensors = [hal.AnalogSensor(port) for port in (0, 1)]
    print("analog readings: " + ", ".join(f"port {s.port}={s.read()}" for s in line_sensors))
    button = hal.DigitalSensor(0)
    print(f"digital port {button.port} reads {button.read()}")

    imu = hal.IMU()
    accel, gyro, mag = imu.read()
    print(f"IMU accel={tuple(round(v, 2) for v in accel)} m/s^2, "
          f"gyro={tuple(round(v, 2) for v in gyro)} rad/s, mag={tuple(round(v, 2) for v in mag)}")
    imu.set_yaw_rate_axis_mode("-body_z")
    print(f"yaw rate about {imu.get_yaw_rate_axis_mode()} (negated): {imu.get_yaw_rate():.3f} rad/s")

    gripper = hal.Servo(0)
    gripper.set_position(90)
    gripper.set_smooth_position(45, speed_deg_per_sec=30)
    print(f"servo on port {gripper.port} at {gripper.get_position()} degrees")
    gripper.disable()

    before = hal.heartbeat_diagnostics()
    time.sleep(0.5)
    after = hal.heartbeat_diagnostics()
    print(f"heartbeat: {after}")
    print(f"heartbeat sent {after['sent'] - before['sent']} beats in 0.5 s (about ten a second)")


def calibrate_ir_sensors() -> None:
    """Two IR line sensors: thresholds from a sweep of readings, then from the stored file."""
    import tavrin.albedo as albedo  # needs tavrin.hal imported first

    print("IR line sensors on analog ports 0 and 1")
    left, right = albedo.IRSensor(0), albedo.IRSensor(1)

    # Readings taken while the robot is pushed across a black line on a white table.
    sweep = [150.0, 160.0, 148.0, 870.0, 905.0, 890.0, 155.0, 152.0, 910.0, 880.0]
    print(f"left calibrated from a sweep: {left.calibrate(sweep)} "
          f"(white {left.whiteThreshold}, black {left.blackThreshold})")
    print(f"right calibrated from a flat reading: {right.calibrate([512.0, 515.0, 509.0])} (range too small)")
    print(f"left on the table now: reading {left.read()}, black? {left.isOnBlack()}, "
          f"P(black)={left.probabilityOfBlack():.2f}")

    # The calibration file lives in the working folder; use a scratch one here.
    previous = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        try:
            with open("tavron.calibration.yml", "w", encoding="utf-8") as stored:
                stored.write("root:\n  ir-calibration:\n"
                             "    lab_port0:\n      white_tresh: 152.5\n      black_tresh: 905.25\n"
                             "    lab_port1:\n      white_tresh: 148\n      black_tresh: 897.5\n")
            ok = albedo.IRSensorCalibration.calibrateSensors([left, right], usePre=True, set_name="lab")
            print(f"thresholds from the stored set 'lab': {ok}; "
                  f"left {left.whiteThreshold}/{left.blackThreshold}, "
                  f"right {right.whiteThreshold}/{right.blackThreshold} (white/black)")
            values = albedo.IRSensorCalibration.collectValues([left, right], durationSeconds=0.05)
            print(f"collected {len(values[0])} readings per sensor in 0.05 s, left: {values[0]}")
            measured = albedo.IRSensorCalibration.calibrateSensors([left, right], durationSeconds=0.05)
            print(f"measuring on a table without a line: {measured}, stored thresholds kept")
            with open("tavron.calibration.yml", encoding="utf-8") as stored:
                print("calibration file:\n" + stored.read())
        finally:
            os.chdir(previous)


def health_check_and_odometry() -> None:
    from tavrin.hal import platform

    result = platform.Platform.probe()
    print(f"health probe: ok={result.ok}")
    print(result.summary(), end="")
    platform.Platform.set_mock_probe_failure(platform.IMU, True)
    try:
        platform.Platform.require_healthy()
    except platform.ProbeFailedError as err:
        print(f"with the IMU forced to fail, require_healthy raised ProbeFailedError:\n{err}", end="")
    platform.Platform.clear_mock_probe_failures()
    kinematics = tandem.DifferentialKinematics(hal.Motor(2), hal.Motor(3, inverted=True), wheelbase=0.2,
                                               wheel_radius=0.05)
    odometry = platform.Platform.create_odometry(kinematics)
    print(f"platform odometry without a simulated world: {odometry.get_distance_from_origin()!r}")


if __name__ == "__main__":
    main()

"""A robot program against the mock robot: drive two wheel motors and read them back."""

import time

import tavrin.foundation as foundation
import tavrin.hal as hal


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

    sensors_servo_and_heartbeat()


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


if __name__ == "__main__":
    main()

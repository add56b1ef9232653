"""A robot program against the mock robot: drive two wheel motors and read them back."""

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


if __name__ == "__main__":
    main()
